"""The panel's text messages held to their one schema (sim/panel/messages.json):
what the page was sent and what it sent, as the browser test saw them."""

import json
import os

SCHEMA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim",
                           "panel", "messages.json")

TYPES = {
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "boolean": lambda v: isinstance(v, bool),
    "null": lambda v: v is None,
}


def off_schema(value, schema, where="message"):
    """What in `value` the schema does not allow (None: it conforms)."""
    if isinstance(schema, str):
        if any(TYPES[t](value) for t in schema.split("|")):
            return None
        return f"{where}: {value!r} is not {schema}"
    if isinstance(schema, list):
        if not isinstance(value, list):
            return f"{where}: {value!r} is not an array"
        for i, v in enumerate(value):
            wrong = off_schema(v, schema[0], f"{where}[{i}]")
            if wrong:
                return wrong
        return None
    if not isinstance(value, dict):
        return f"{where}: {value!r} is not an object"
    members = {name.rstrip("?"): (t, name.endswith("?")) for name, t in schema.items()}
    for name in value:
        if name not in members:
            return f"{where}: a member the schema does not name: {name}"
    for name, (t, optional) in members.items():
        if name not in value:
            if not optional:
                return f"{where}: no {name}"
            continue
        wrong = off_schema(value[name], t, f"{where}.{name}")
        if wrong:
            return wrong
    return None


def off_both_sides(seen, sent):
    """What is wrong with the last message of each kind the page was sent
    (seen, by "t") and sent (by "op"): a kind never seen, a kind the schema
    does not name, a message off its schema. None: nothing."""
    with open(SCHEMA_PATH, encoding="utf-8") as f:
        schema = json.load(f)
    for kinds, got, key in ((schema["to_page"], seen, "t"), (schema["from_page"], sent, "op")):
        missing = sorted(set(kinds) - set(got))
        if missing:
            return f"never seen, as {key}: {missing}"
        for kind, m in got.items():
            if kind not in kinds:
                return f"a message the schema does not name: {key} {kind}"
            wrong = off_schema(m, kinds[kind], f"{key} {kind}")
            if wrong:
                return f"off the schema: {wrong}"
    return None
