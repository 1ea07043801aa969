#!/usr/bin/python3
"""check_json_lines.py SCHEMA FILE: validates every line of FILE against SCHEMA."""
import json
import sys

import jsonschema

schema = json.load(open(sys.argv[1], encoding="utf-8"))
validator = jsonschema.Draft202012Validator(schema, format_checker=jsonschema.FormatChecker())
bad = 0
with open(sys.argv[2], encoding="utf-8") as f:
    for n, line in enumerate(f, 1):
        for err in validator.iter_errors(json.loads(line)):
            print(f"line {n}: {err.message}", file=sys.stderr)
            bad += 1
sys.exit(1 if bad else 0)
