#!/usr/bin/python3
"""Writes a file's bytes as a C++ initializer list (`0x7f,0x45,...`), for a build rule that
carries a small program inside the library. Usage: embed_bytes.py IN OUT"""

import pathlib
import sys

data = pathlib.Path(sys.argv[1]).read_bytes()
lines = [",".join(f"0x{b:02x}" for b in data[i : i + 24]) + "," for i in range(0, len(data), 24)]
pathlib.Path(sys.argv[2]).write_text("\n".join(lines) + "\n")
