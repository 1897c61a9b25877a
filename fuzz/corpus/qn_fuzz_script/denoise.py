import vapoursynth as vs
from vapoursynth import core
sup = qn.Super(clip, pel=2)
mvbw = qn.Analyse(sup, isb=True, delta=1, overlap=4)
mvfw = qn.Analyse(sup, isb=False, delta=1, overlap=4)
out = qn.Degrain2(clip, sup, mvbw, mvfw, mvbw, mvfw, thsad=400)
