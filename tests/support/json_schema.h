// A checker of JSON documents against a JSON Schema, over the JSON reader
// of json.h: the keywords the tool's schemas use (type, enum, const,
// properties, required, additionalProperties, items, $ref to "#/$defs/..." or "#",
// anyOf, minimum; true and false as schemas), and annotations that do not
// validate. A schema is read once: any other keyword, an implemented one in
// a form the checker does not read, or a $ref that names nothing is a fault
// of the schema, named with its place ("#/properties/x: ..."), and a schema
// with a fault checks no document (each check gives its faults). Each way
// a document breaks a sound schema comes back as one line naming the place
// ("$.candidates[2].refusal: ...").
#pragma once
#include <string>
#include <vector>
#include "support/json.h"

// A schema document and what is wrong with it, found when it is read.
struct json_schema {
  json_value root;
  std::vector<std::string> faults;  // empty for a schema the checker reads in full
};
json_schema read_schema(json_value root);

// The problems of doc against schema (or against its $defs entry def, when
// given), which are the schema's faults when it has any; empty when doc is
// valid.
std::vector<std::string> schema_problems(const json_value& doc, const json_schema& schema, const std::string& def = "");

// The schema braxilon-explain documents its output with
// (explain/report.schema.json, beside the tool in the build tree; --call's
// document is its $defs.call_document), read and parsed once.
const json_schema& report_schema();
// Test failures for each problem of a report or a --call document.
void expect_valid_report(const json_value& doc);
void expect_valid_call(const json_value& doc);
// ... and of a --pid document ($defs.live_document).
void expect_valid_live(const json_value& doc);
