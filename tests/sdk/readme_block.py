"""Prints the README's command block that follows the paragraph holding a
phrase: the indented lines after it, unindented, as a shell runs them.
    readme_block.py README.md PHRASE"""
import sys

lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
phrase = sys.argv[2]
start = next(i for i, line in enumerate(lines) if phrase in line)
while not lines[start].startswith("    "):
    start += 1
block = []
for line in lines[start:]:
    if line.startswith("    "):
        block.append(line[4:])
    elif line.strip():
        break
print("\n".join(block).rstrip())
