// A checker of JSON documents against a JSON Schema, over the JSON reader
// of json.h: the keywords the tool's schemas use (type, enum, const,
// properties, required, additionalProperties, items, $ref to "#/$defs/...",
// anyOf, minimum). Each way a document breaks its schema comes back as
// one line naming the place ("$.candidates[2].refusal: ...").
#pragma once
#include <string>
#include <vector>
#include "support/json.h"

// The problems of doc against schema, a part of the schema document root
// (which $ref names resolve in); empty when it is valid.
std::vector<std::string> schema_problems(const json_value& doc, const json_value& schema, const json_value& root);

// The schema braxilon-explain documents its output with
// (explain/report.schema.json, beside the tool in the build tree; --call's
// document is its $defs.call_document), read and parsed once.
const json_value& report_schema();
// Test failures for each problem of a report or a --call document.
void expect_valid_report(const json_value& doc);
void expect_valid_call(const json_value& doc);
