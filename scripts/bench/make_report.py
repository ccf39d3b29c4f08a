#!/usr/bin/env python3
"""Writes a realistic licensing report of exactly SIZE bytes: a volume license
report repeated, padded with blanks and ending with CR LF, as the benchmarks'
"realistic" shape.

    make_report.py SIZE FILE
"""
import sys

REPORT = (
    b"Name: Windows(R), Enterprise edition\r\n"
    b"Description: Windows(R) Operating System, VOLUME_KMSCLIENT channel\r\n"
    b"Partial Product Key: 2YT43\r\n"
    b"License Status: Licensed\r\n"
    b"Volume activation expiration: 259198 minute(s) (180 day(s))\r\n"
    b"\r\n"
    b"Key Management Service client information\r\n"
    b"    Client Machine ID (CMID): 8d6b3c2a-5f1e-4c6d-9a0b-1e2f3a4b5c6d\r\n"
    b"    KMS machine name from DNS: kms.example.org:1688\r\n"
    b"    Activation interval: 120 minutes\r\n"
    b"    Renewal interval: 10080 minutes\r\n"
)

size = int(sys.argv[1])
whole = REPORT * (size // len(REPORT))
data = whole + b" " * (size - len(whole))
data = data[:-2] + b"\r\n"
with open(sys.argv[2], "wb") as out:
    out.write(data)
