#!/usr/bin/python3
"""Writes a large synthetic OpenRPC document for the specscope benchmark.

  openrpc_gen.py OUT.json [METHODS]

Each method has three parameters (one by $ref into components, one object
with properties, one array), a result by $ref, two examples and two errors;
components hold a few hundred schemas, some referring to each other. The
default of 8,500 methods gives about 23 MB.
"""
import json
import sys

out = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 8500
nschemas = 400

schemas = {}
for i in range(nschemas):
    schemas[f"Thing{i}"] = {
        "title": f"Thing{i}",
        "type": "object",
        "description": f"A thing of kind {i} with a few fields.",
        "required": ["id", "name"],
        "additionalProperties": False,
        "properties": {
            "id": {"type": "integer", "minimum": 0},
            "name": {"type": "string", "maxLength": 64},
            "tags": {"type": "array", "items": {"type": "string"}},
            "state": {"enum": ["new", "active", "gone", None, 3]},
            "next": {"$ref": f"#/components/schemas/Thing{(i + 1) % nschemas}"},
        },
    }

methods = []
for i in range(count):
    s = f"#/components/schemas/Thing{i % nschemas}"
    methods.append({
        "name": f"ns{i % 50}_method{i}",
        "summary": f"Method number {i}.",
        "description": "Does something useful with the given values and answers with a thing. " * 2,
        "paramStructure": "by-name",
        "tags": [{"name": f"group{i % 20}"}],
        # Inline schemas differ from method to method (descriptions, defaults,
        # enums), as in real documents: nothing is shared but what really is.
        "params": [
            {"name": "thing", "required": True, "schema": {"$ref": s}},
            {"name": "options", "description": f"How to do method {i}.", "schema": {
                "type": "object", "additionalProperties": i % 2 == 0,
                "description": f"Options of method {i}",
                "properties": {
                    f"limit{i % 13}": {"type": ["integer", "null"], "default": i % 97, "maximum": i},
                    "order": {"type": "string", "enum": [f"asc{i}", f"desc{i}"]},
                    "filter": {"oneOf": [{"type": "string", "description": f"one name, method {i}"},
                                         {"type": "array", "items": {"type": "string", "maxLength": i % 50}}]},
                }}},
            {"name": "ids", "schema": {"type": "array", "description": f"ids for {i}",
                                       "items": [{"type": "integer", "minimum": i}, {"type": "string"}]}},
        ],
        "result": {"name": "thing", "schema": {"$ref": s}},
        "examples": [
            {"name": f"example{i}a", "params": [
                {"name": "thing", "value": {"id": i, "name": f"thing {i}", "tags": ["a", "b"]}},
                {"name": "options", "value": {"limit": 5, "order": "asc"}},
                {"name": "ids", "value": [i, str(i)]}],
             "result": {"name": "r", "value": {"id": i, "name": f"thing {i}"}}},
            {"name": f"example{i}b", "params": [
                {"name": "thing", "value": {"id": i + 1, "name": "other"}}],
             "result": {"name": "r", "value": None}},
        ],
        "errors": [{"code": -32000 - (i % 7), "message": "not found"},
                   {"code": 4001, "message": "refused", "data": {"reason": "policy"}}],
        "x-internal": {"owner": f"team{i % 9}"},
    })

doc = {"openrpc": "1.2.6", "info": {"title": "Synthetic", "version": "1.0.0"},
       "servers": [{"name": "local", "url": "http://127.0.0.1:1/rpc"}],
       "methods": methods, "components": {"schemas": schemas}}
with open(out, "w") as f:
    json.dump(doc, f, indent=1)
