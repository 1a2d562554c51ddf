#!/usr/bin/env python3
# Checks that every folder of src/ includes only folders of a lower layer
# (tests and benchmarks may reach up to build their fixtures).
import os
import re
import sys

RANK = {"base": 0, "config": 1, "store": 2, "burn": 2, "server": 3, "web": 4, "daemon": 5}

src = sys.argv[1]
faults = []
for folder in sorted(os.listdir(src)):
    root = os.path.join(src, folder)
    if not os.path.isdir(root):
        continue
    if folder not in RANK:
        faults.append(f"{folder}: a folder without a layer; give it one in {sys.argv[0]}")
        continue
    for dirpath, dirnames, files in os.walk(root):
        dirnames[:] = [d for d in dirnames if d not in ("tests", "bench", "fuzz")]
        for name in files:
            if not name.endswith((".h", ".cpp", ".cc")):
                continue
            path = os.path.join(dirpath, name)
            with open(path, errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = re.match(r'\s*#\s*include\s+"([^"/]+)/', line)
                    if not m or m.group(1) == folder or m.group(1) not in RANK:
                        continue
                    if RANK[m.group(1)] >= RANK[folder]:
                        faults.append(f"{path}:{number}: {folder} includes {m.group(1)}")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
