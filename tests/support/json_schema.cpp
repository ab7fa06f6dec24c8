// The schema checker: see json_schema.h.
#include "support/json_schema.h"
#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include "support/test_support.h"

namespace {

// These are the type names a schema uses, so has_type can compare them directly with its "type"
// text.
const char* kind_name(json_value::kind_t k) {
  switch (k) {
    case json_value::null: return "null";
    case json_value::boolean: return "boolean";
    case json_value::number: return "number";
    case json_value::string: return "string";
    case json_value::array: return "array";
    case json_value::object: break;
  }
  return "object";
}

// "integer" has no kind of its own. The round trip through long long drops the fraction: 3.0 stays
// 3 and passes, 3.5 becomes 3 and fails.
bool has_type(const json_value& v, const std::string& type) {
  if (type == "integer") return v.kind == json_value::number && v.num == static_cast<double>(static_cast<long long>(v.num));
  return type == kind_name(v.kind);
}

// Deep equality for "enum" and "const". Array order counts; the order of an object's fields does
// not, since they are looked up by name.
bool same(const json_value& a, const json_value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case json_value::null: return true;
    case json_value::boolean: return a.flag == b.flag;
    case json_value::number: return a.num == b.num;
    case json_value::string: return a.text == b.text;
    case json_value::array:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i)
        if (!same(a.items[i], b.items[i])) return false;
      return true;
    case json_value::object: break;
  }
  // Only the names in a are looked up below, so extra fields in b would go unnoticed without this
  // test.
  if (a.fields.size() != b.fields.size()) return false;
  for (const auto& f : a.fields)
    if (!same(f.second, b[f.first])) return false;
  return true;
}

// Walks a value and its schema together and collects problems instead of stopping at the first.
// root is the whole schema document, because a "$ref" met at any depth is looked up from there; it
// must outlive the checker.
struct checker {
  const json_value& root;
  std::vector<std::string> problems;

  // Gives the definition a "$ref" names, or the schema itself when it has none.
  // "#/$defs/call_document" loses its prefix and is looked up as "call_document".
  const json_value& resolve(const json_value& schema) {
    const std::string& ref = schema["$ref"].str();
    const std::string prefix = "#/$defs/";
    if (ref.empty()) return schema;
    if (ref.rfind(prefix, 0) != 0 || root["$defs"][ref.substr(prefix.size())].kind != json_value::object) {
      problems.push_back("the schema's $ref " + ref + " names nothing");
      // Static because the caller receives a reference that must remain valid after the return.
      static const json_value nothing;  // checks nothing more of the value
      return nothing;
    }
    return root["$defs"][ref.substr(prefix.size())];
  }

  // at is the path shown in messages, grown on the way down: field "calls" of "$" and its third
  // item give "$.calls[2]". A wrong type ends the check of this value, while the later rules each
  // add their own problem.
  void check(const json_value& v, const json_value& schema_in, const std::string& at) {
    const json_value& s = resolve(schema_in);
    if (s.kind != json_value::object) return;
    // Without a "type" this is the null value, and neither test below applies.
    const json_value& type = s["type"];
    if (type.kind == json_value::string && !has_type(v, type.str()))
      return problems.push_back(at + ": a " + kind_name(v.kind) + ", not a " + type.str()), void();
    // A list of types, such as ["string", "null"], accepts a value that has at least one of them.
    if (type.kind == json_value::array) {
      bool any = false;
      for (const json_value& t : type.items) any = any || has_type(v, t.str());
      if (!any) return problems.push_back(at + ": a " + std::string(kind_name(v.kind)) + " of none of its types"), void();
    }
    if (s["enum"].kind == json_value::array) {
      bool any = false;
      for (const json_value& e : s["enum"].items) any = any || same(v, e);
      if (!any) problems.push_back(at + ": " + (v.kind == json_value::string ? "\"" + v.text + "\"" : kind_name(v.kind)) +
                                   " is none of its values");
    }
    if (s["const"].kind != json_value::null && !same(v, s["const"])) problems.push_back(at + ": not its one value");
    if (s["minimum"].kind == json_value::number && v.kind == json_value::number && v.num < s["minimum"].num)
      problems.push_back(at + ": below its minimum");
    if (s["anyOf"].kind == json_value::array) {
      bool any = false;
      for (const json_value& option : s["anyOf"].items) {
        // Each form gets its own checker, so the problems of a form that does not match stay out
        // of this list. An empty trial list means the form fits.
        checker trial{root, {}};
        trial.check(v, option, at);
        any = any || trial.problems.empty();
      }
      if (!any) problems.push_back(at + ": matches none of its forms");
    }
    if (v.kind == json_value::object) check_object(v, s, at);
    if (v.kind == json_value::array && s["items"].kind == json_value::object)
      for (size_t i = 0; i < v.items.size(); ++i) check(v.items[i], s["items"], at + "[" + std::to_string(i) + "]");
  }

  // Checks presence first, then each field the value has. A field without an entry in "properties"
  // is refused when "additionalProperties" is false, checked against it when it is a schema, and
  // accepted when it is absent.
  void check_object(const json_value& v, const json_value& s, const std::string& at) {
    for (const json_value& r : s["required"].items)
      if (!v.fields.count(r.str())) problems.push_back(at + ": no field " + r.str());
    const json_value& properties = s["properties"];
    for (const auto& f : v.fields) {
      const auto p = properties.fields.find(f.first);
      if (p != properties.fields.end())
        check(f.second, p->second, at + "." + f.first);
      else if (s["additionalProperties"].kind == json_value::boolean && !s["additionalProperties"].flag)
        problems.push_back(at + ": a field " + f.first + " that the schema does not describe");
      else if (s["additionalProperties"].kind == json_value::object)
        check(f.second, s["additionalProperties"], at + "." + f.first);
    }
  }
};

// A file that cannot be opened leaves the text empty, which parse_json rejects, so the expectation
// reports that case as well as malformed JSON.
json_value read_schema(const char* file) {
  std::ifstream in(build_path(file), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  bool ok = false;
  json_value schema = parse_json(text.str(), &ok);
  EXPECT_TRUE(ok && schema.kind == json_value::object) << "cannot read " << file;
  return schema;
}

}  // namespace

// schema may be only a part of root, as in expect_valid_call; root is still needed to find the
// definitions that part refers to.
std::vector<std::string> schema_problems(const json_value& doc, const json_value& schema, const json_value& root) {
  checker c{root, {}};
  c.check(doc, schema, "$");
  return c.problems;
}

// Read on the first call and kept for the life of the process, so references into it stay valid.
const json_value& report_schema() {
  static const json_value schema = read_schema("explain/report.schema.json");
  return schema;
}

// Adds one test failure per problem, so a single run shows them all.
void expect_valid_report(const json_value& doc) {
  for (const std::string& p : schema_problems(doc, report_schema(), report_schema())) ADD_FAILURE() << "report schema: " << p;
}

void expect_valid_call(const json_value& doc) {
  // A missing definition would come back as null, and check accepts any value against a null
  // schema. The expectation below keeps that from passing silently.
  const json_value& call = report_schema()["$defs"]["call_document"];
  EXPECT_EQ(call.kind, json_value::object) << "the schema describes no --call document";
  for (const std::string& p : schema_problems(doc, call, report_schema())) ADD_FAILURE() << "--call schema: " << p;
}
