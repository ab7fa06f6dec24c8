#!/usr/bin/env python3
# braxilon-explain's report schema, checked on the build machine by another
# implementation of JSON Schema than the suite's own (python3-jsonschema):
# the schema against the draft 2020-12 meta-schema, then each saved document
# against the part of the schema its name gives (report_*.json: the report,
# the root; call_*.json: the --call document, $defs.call_document;
# live_*.json: the --pid document, $defs.live_document), the same
# rule the suite's checker reads them by (render_test.cpp).
# Usage: schema_check.py SCHEMA DOCUMENT...
import json
import os
import sys
import warnings

try:
    import jsonschema
    draft = jsonschema.Draft202012Validator
except (ImportError, AttributeError):
    sys.exit("schema_check.py: needs python3-jsonschema 4 or later for draft 2020-12"
             " (on Debian 12: apt-get install python3-jsonschema, as scripts/setup.sh does)"
             f" for {sys.executable}")


def place(path):
    return "".join(f"[{p}]" if isinstance(p, int) else f".{p}" for p in path)


def validator(schema, part):
    """A validator of part whose references resolve in schema, the root."""
    if part is schema:
        return draft(part)
    with warnings.catch_warnings():
        # RefResolver is what python3-jsonschema 4.10 (Debian 12) has; later
        # ones keep it, deprecated.
        warnings.simplefilter("ignore", DeprecationWarning)
        return draft(part, resolver=jsonschema.RefResolver.from_schema(schema))


def main(schema_file, documents):
    with open(schema_file, encoding="utf-8") as f:
        schema = json.load(f)
    try:
        draft.check_schema(schema)
    except jsonschema.SchemaError as e:
        pointer = "/".join(str(p) for p in e.absolute_path)
        print(f"{schema_file}: not a draft 2020-12 schema at #/{pointer}: {e.message}")
        return 1
    print(f"{schema_file}: a draft 2020-12 schema")
    if not documents:
        print("no saved documents given")
        return 1
    call = {"$defs": schema.get("$defs", {}), "$ref": "#/$defs/call_document"}
    # The --pid document holds a whole report, by a $ref to the schema's root:
    # its part is checked with the root as the base its references resolve in.
    live = schema.get("$defs", {}).get("live_document", {})
    failed = 0
    for document in documents:
        name = os.path.basename(document)
        part = (schema if name.startswith("report_") else call if name.startswith("call_")
                else live if name.startswith("live_") else None)
        if part is None:
            print(f"{document}: named neither report_*.json, call_*.json nor live_*.json")
            failed += 1
            continue
        with open(document, encoding="utf-8") as f:
            doc = json.load(f)
        errors = sorted(validator(schema, part).iter_errors(doc), key=lambda e: list(map(str, e.absolute_path)))
        for e in errors:
            print(f"{document}: ${place(e.absolute_path)}: {e.message}")
        kind = "report" if part is schema else "--call document" if part is call else "--pid document"
        print(f"{document}: {'breaks' if errors else 'keeps'} the schema of a {kind}")
        failed += bool(errors)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
