"""Prints where, under the prefix given, this interpreter looks for packages, relative to the
prefix: the first folder of its path (or its user site, which it reads once made) that lies
under the prefix, as ~/.local's user site, or /usr/local's dist-packages on Debian; else
lib/pythonX.Y/site-packages, which PYTHONPATH must then name."""

import os
import site
import sys

prefix = os.path.realpath(sys.argv[1])
searched = [path for path in sys.path if path] + [site.getusersitepackages()]
for folder in map(os.path.realpath, searched):
    if folder.startswith(prefix + os.sep) and "-packages" in os.path.basename(folder):
        print(os.path.relpath(folder, prefix))
        break
else:
    print("lib/python%d.%d/site-packages" % sys.version_info[:2])
