// The schema checker: see json_schema.h.
#include "support/json_schema.h"
#include <gtest/gtest.h>
#include <fstream>
#include <iterator>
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

bool is_type_name(const json_value& t) {
  for (const char* name : {"null", "boolean", "integer", "number", "string", "array", "object"})
    if (t.str() == name) return true;
  return false;
}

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
  if (a.fields.size() != b.fields.size()) return false;
  for (const auto& f : a.fields)
    if (!b.fields.count(f.first) || !same(f.second, b[f.first])) return false;
  return true;
}

// What the checker reads in a keyword's value; the schemas in it are where
// reading the schema goes on.
enum class form {
  annotation,       // no meaning to validation: read by no one
  root_annotation,  // the same, at the root only: below it, $id or $schema would start a
                    // resource of its own, which "#/$defs/..." inside it would name
  schema,           // one schema
  schemas,          // a non-empty array of schemas
  schema_map,       // an object of schemas by name
  type_names,       // a type's name, or a non-empty array of them
  names,            // an array of strings
  values,           // an array of values
  value,            // any value
  number,           // a number
  ref,              // "#/$defs/NAME", an entry of the root's $defs
};

// Every keyword the checker knows. Any other is a fault of the schema: one
// it ignored would pass what the schema refuses.
const struct {
  const char* name;
  form read_as;
} keywords[] = {
    {"type", form::type_names},
    {"enum", form::values},
    {"const", form::value},
    {"minimum", form::number},
    {"anyOf", form::schemas},
    {"properties", form::schema_map},
    {"required", form::names},
    {"additionalProperties", form::schema},
    {"items", form::schema},
    {"$ref", form::ref},
    {"$defs", form::schema_map},  // a container: its schemas apply where a $ref names them
    {"$schema", form::root_annotation},
    {"$id", form::root_annotation},
    {"title", form::annotation},
    {"description", form::annotation},
    {"$comment", form::annotation},
    {"examples", form::annotation},
    {"default", form::annotation},
    {"deprecated", form::annotation},
    {"readOnly", form::annotation},
    {"writeOnly", form::annotation},
};

// The schema a $ref names, or null when it names nothing.
const json_value* target(const json_value& root, const std::string& ref) {
  if (ref == "#") return &root;  // the whole document: one document held inside another
  const std::string prefix = "#/$defs/";
  if (ref.rfind(prefix, 0) != 0) return nullptr;
  const auto d = root["$defs"].fields.find(ref.substr(prefix.size()));
  if (d == root["$defs"].fields.end()) return nullptr;
  return &d->second;
}

// A name appended to a JSON pointer ("#/properties/a~1b" for "a/b").
std::string pointer(const std::string& at, const std::string& name) {
  std::string out = at + "/";
  for (char c : name) out += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
  return out;
}

// Reads a schema document once, each schema in it at its place, and keeps
// what the checker could not read as it stands.
struct schema_reader {
  const json_value& root;
  std::vector<std::string> faults;

  void schema(const json_value& s, const std::string& at) {
    if (s.kind == json_value::boolean) return;
    if (s.kind != json_value::object) return faults.push_back(at + ": a schema is an object, true or false"), void();
    for (const auto& f : s.fields) {
      const std::string keyword = "the keyword \"" + f.first + "\"";
      const auto* k = std::begin(keywords);
      while (k != std::end(keywords) && f.first != k->name) ++k;
      if (k == std::end(keywords)) {
        faults.push_back(at + ": " + keyword + " is not one the checker implements");
        continue;
      }
      const json_value& v = f.second;
      const std::string place = pointer(at, f.first);
      bool readable = true;
      switch (k->read_as) {
        case form::annotation: break;
        case form::root_annotation:
          if (at != "#") faults.push_back(at + ": " + keyword + " is taken at the schema's root only");
          break;
        case form::schema: schema(v, place); break;
        case form::schemas:
          readable = v.kind == json_value::array && !v.items.empty();
          for (size_t i = 0; i < v.items.size(); ++i) schema(v.items[i], place + "/" + std::to_string(i));
          break;
        case form::schema_map:
          readable = v.kind == json_value::object;
          for (const auto& named : v.fields) schema(named.second, pointer(place, named.first));
          break;
        case form::type_names:
          readable = is_type_name(v) || (v.kind == json_value::array && !v.items.empty());
          for (const json_value& t : v.items) readable = readable && is_type_name(t);
          break;
        case form::names:
          readable = v.kind == json_value::array;
          for (const json_value& n : v.items) readable = readable && n.kind == json_value::string;
          break;
        case form::values: readable = v.kind == json_value::array; break;
        case form::value: break;
        case form::number: readable = v.kind == json_value::number; break;
        case form::ref:
          readable = v.kind == json_value::string;
          if (readable && !target(root, v.str())) faults.push_back(at + ": the $ref " + v.str() + " names nothing");
          break;
      }
      if (!readable) faults.push_back(at + ": " + keyword + " is not in a form the checker reads");
    }
  }
};

// Checks a document against a schema the reader found no fault in.
struct checker {
  const json_value& root;
  std::vector<std::string> problems;
  // Schemas entered and not left: a document nests 64 deep at most, and
  // $refs that name each other without end go far deeper.
  unsigned depth = 0;

  void check(const json_value& v, const json_value& s, const std::string& at) {
    if (s.kind == json_value::boolean) {
      if (!s.flag) problems.push_back(at + ": a value where its schema allows none");
      return;
    }
    if (depth > 1000) return problems.push_back(at + ": the schema's $refs go round without end"), void();
    ++depth;
    check_keywords(v, s, at);
    --depth;
  }

  void check_keywords(const json_value& v, const json_value& s, const std::string& at) {
    // Beside a $ref, the schema's own keywords apply as well.
    if (s.fields.count("$ref")) check(v, *target(root, s["$ref"].str()), at);
    const json_value& type = s["type"];
    if (type.kind == json_value::string && !has_type(v, type.str()))
      return problems.push_back(at + ": a " + kind_name(v.kind) + ", not a " + type.str()), void();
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
    if (s.fields.count("const") && !same(v, s["const"])) problems.push_back(at + ": not its one value");
    if (s["minimum"].kind == json_value::number && v.kind == json_value::number && v.num < s["minimum"].num)
      problems.push_back(at + ": below its minimum");
    if (s["anyOf"].kind == json_value::array) {
      bool any = false;
      for (const json_value& option : s["anyOf"].items) {
        checker trial{root, {}, depth};
        trial.check(v, option, at);
        any = any || trial.problems.empty();
      }
      if (!any) problems.push_back(at + ": matches none of its forms");
    }
    if (v.kind == json_value::object) check_object(v, s, at);
    if (v.kind == json_value::array && s.fields.count("items"))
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

}  // namespace

json_schema read_schema(json_value root) {
  json_schema s{std::move(root), {}};
  schema_reader reader{s.root, {}};
  reader.schema(s.root, "#");
  s.faults = std::move(reader.faults);
  return s;
}

std::vector<std::string> schema_problems(const json_value& doc, const json_schema& schema, const std::string& def) {
  if (!schema.faults.empty()) return schema.faults;
  const json_value* part = def.empty() ? &schema.root : target(schema.root, "#/$defs/" + def);
  if (!part) return {"the schema has no $defs entry " + def};
  checker c{schema.root, {}};
  c.check(doc, *part, "$");
  return c.problems;
}

const json_schema& report_schema() {
  static const json_schema schema = [] {
    const char* file = "explain/report.schema.json";
    std::ifstream in(build_path(file), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    bool ok = false;
    json_schema read = read_schema(parse_json(text.str(), &ok));
    if (!ok) read.faults.insert(read.faults.begin(), std::string("cannot read ") + file);
    return read;
  }();
  return schema;
}

void expect_valid_report(const json_value& doc) {
  for (const std::string& p : schema_problems(doc, report_schema())) ADD_FAILURE() << "report schema: " << p;
}

void expect_valid_call(const json_value& doc) {
  for (const std::string& p : schema_problems(doc, report_schema(), "call_document")) ADD_FAILURE() << "--call schema: " << p;
}

void expect_valid_live(const json_value& doc) {
  for (const std::string& p : schema_problems(doc, report_schema(), "live_document")) ADD_FAILURE() << "--pid schema: " << p;
}
