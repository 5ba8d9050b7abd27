#!/usr/bin/env python3
"""Compares our URL parser with WebKitGTK's `new URL()` over one-code-point host labels.

A one-off check, not part of the test suite. From the build directory:
  cmake --build . --target url_compare_parser url_compare_webview
  python3 ../native/tests/tools/url_compare/compare.py --parser native/tests/tools/url_compare/url_compare_parser \
      --webview native/tests/tools/url_compare/url_compare_webview [--template 'http://0a.{}/'] [--extra inputs.json]
The web view runs under xvfb-run. Prints the number of inputs, the differences and some of them.
"""
import argparse
import json
import subprocess
import sys


def labels(template, first, last):
    for cp in range(first, last + 1):
        if 0xD800 <= cp <= 0xDFFF:
            continue  # not a scalar value: no UTF-8 text to give our parser
        yield template.replace("{}", chr(cp))


def run(command, inputs):
    data = json.dumps(inputs, ensure_ascii=False).encode()
    out = subprocess.run(command, input=data, stdout=subprocess.PIPE, check=True).stdout.decode()
    lines = out.splitlines()
    if len(lines) != len(inputs):
        sys.exit(f"{command[0]}: {len(lines)} results for {len(inputs)} inputs")
    return [json.loads(line) for line in lines]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--parser", required=True)
    parser.add_argument("--webview", required=True)
    parser.add_argument("--template", default="http://{}.com/", help="{} stands for the code point")
    parser.add_argument("--first", type=lambda s: int(s, 0), default=0xA0)
    parser.add_argument("--last", type=lambda s: int(s, 0), default=0x3FFFF)
    parser.add_argument("--extra", help="a JSON array of further URL texts")
    parser.add_argument("--show", type=int, default=40)
    args = parser.parse_args()

    inputs = list(labels(args.template, args.first, args.last))
    if args.extra:
        with open(args.extra, encoding="utf-8") as f:
            inputs += json.load(f)
    ours = run([args.parser], inputs)
    theirs = run(["xvfb-run", "-a", args.webview], inputs)
    differences = [(i, a, b) for i, a, b in zip(inputs, ours, theirs) if a != b]
    refused_by_us = sum(1 for _, a, b in differences if a is None)
    refused_by_view = sum(1 for _, a, b in differences if b is None)
    print(f"inputs: {len(inputs)}  differences: {len(differences)}  "
          f"(refused only by us: {refused_by_us}, refused only by the web view: {refused_by_view})")
    for text, a, b in differences[: args.show]:
        print(f"{json.dumps(text, ensure_ascii=True)}: ours {a!r}, web view {b!r}")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
