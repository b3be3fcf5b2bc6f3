// Readable forms of decoded schemas, for people: "array of string",
// "object {id: integer, name: string}", "Pet (object {...})", "one of
// \"asc\", \"desc\"", "Node (recursive)", "unresolved #/components/x".
#pragma once

#include <string>

#include "pkg/openrpc/models/models.h"

namespace vorn::openrpc::models {

// The schema as one line, object members and referenced schemas expanded
// depth levels deep (names only below that).
std::string TypeText(const SchemaObject& s, int depth = 2);

// An example value for the schema: its first enum value, const, default
// or example when it gives one; else by type: "example", 0, false, a list
// of one item example, an object of the property examples; null for a
// cycle, an unresolved reference or no type. ExampleText is the value as
// compact JSON text, the document's values as it writes them (1.5e300,
// 12345678901234567890); ExampleValue the same as a value (every number a
// double).
std::string ExampleText(const SchemaObject& s, int depth = 8);
Json ExampleValue(const SchemaObject& s, int depth = 8);

}  // namespace vorn::openrpc::models
