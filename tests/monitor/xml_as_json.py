#!/usr/bin/env python3
"""An XML file read by Python's own parser and written out as JSON, for the tests to check
crc-monitor's XML with a reader other than the code that wrote it: each element as its tag, its
attributes, its text and its children. A file that is not well-formed XML exits 1."""
import json
import sys
import xml.etree.ElementTree as ElementTree


def element(node):
    return {
        "tag": node.tag,
        "attributes": dict(node.attrib),
        "text": node.text or "",
        "children": [element(child) for child in node],
    }


try:
    root = ElementTree.parse(sys.argv[1]).getroot()
except ElementTree.ParseError as error:
    print(f"not well-formed: {error}", file=sys.stderr)
    sys.exit(1)
json.dump(element(root), sys.stdout)
