out = qn.Super(clip, pel=2
  x = 'abc
