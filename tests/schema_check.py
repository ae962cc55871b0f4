"""The --json document's contract, docs/json.schema.json, as the end-to-end
suites check every document they read."""

import json
import sys
from pathlib import Path

try:
    import jsonschema
except ImportError:
    # Debian's python3-jsonschema, where the interpreter is not Debian's own.
    sys.path.append("/usr/lib/python3/dist-packages")
    import jsonschema

SCHEMA = json.loads(
    (Path(__file__).resolve().parents[1] / "docs" / "json.schema.json").read_text()
)
jsonschema.Draft202012Validator.check_schema(SCHEMA)
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)


def ReadDocument(text):
    """The document, parsed; raises AssertionError with every way in which it
    breaks the schema."""
    document = json.loads(text)
    errors = sorted(VALIDATOR.iter_errors(document), key=lambda e: list(e.absolute_path))
    if errors:
        raise AssertionError(
            "the document breaks docs/json.schema.json:\n"
            + "\n".join("  at %s: %s" % (list(e.absolute_path), e.message) for e in errors)
            + "\n"
            + json.dumps(document, indent=1)[:4000]
        )
    return document
