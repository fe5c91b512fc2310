"""Reads a /metrics page on standard input with the Prometheus client's own text parser and
prints its families as JSON: {NAME: {"type": T, "samples": [{"name", "labels", "value"}]}}.
A page that the parser refuses ends with exit 1 and the parser's reason on standard error."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    families = {}
    for family in text_string_to_metric_families(sys.stdin.read()):
        if family.name in families:
            raise ValueError("family %s given twice" % family.name)
        families[family.name] = {
            "type": family.type,
            "samples": [{"name": s.name, "labels": s.labels, "value": s.value}
                        for s in family.samples],
        }
except Exception as error:  # the parser raises ValueError and others for a bad page
    print("the Prometheus parser refused the page: %r" % (error,), file=sys.stderr)
    sys.exit(1)
json.dump(families, sys.stdout)
