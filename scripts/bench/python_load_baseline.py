#!/usr/bin/env python3
"""The baseline that loading a report is compared with: read the file, decode
it as Windows-1252, split it into lines and join them with CR LF, the way a
short Python script would. Prints the seconds that took.

    python_load_baseline.py FILE
"""
import sys
import time

start = time.perf_counter()
with open(sys.argv[1], "rb") as report:
    data = report.read()
text = data.decode("cp1252")
joined = "\r\n".join(text.splitlines()) + "\r\n"
seconds = time.perf_counter() - start
print("bytes %d units %d seconds %.6f" % (len(data), len(joined), seconds))
