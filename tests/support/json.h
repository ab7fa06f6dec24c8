// A small reader for JSON documents, such as the one braxilon-explain prints: objects,
// arrays, strings (with \uXXXX escapes kept as the code's UTF-8 bytes),
// numbers, true, false and null. Bad input gives a null value and ok false.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

struct json_value {
  enum kind_t { null, boolean, number, string, array, object } kind = null;
  bool flag = false;
  double num = 0;
  std::string text;
  std::vector<json_value> items;
  std::map<std::string, json_value> fields;

  // The field name of an object, or a null value.
  const json_value& operator[](const std::string& name) const;
  // The text of a string, or "" for anything else.
  const std::string& str() const;
  bool is_null() const { return kind == null; }
};

// Reads a whole document; *ok says whether it was valid.
json_value parse_json(const std::string& text, bool* ok);
