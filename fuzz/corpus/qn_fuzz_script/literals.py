a = [1, -2, 0x1F, 1.5e3, .25, 'it\'s', "x\n", True, False, None]
b = core.std.BlankClip(clip, color=[1, 2.5,
                                    3],  # inside brackets
                       keep=1); c = \
    clip.std.Cache()
c.set_output()
