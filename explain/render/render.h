// braxilon-explain's two renderers, over the same model and verdict: the
// text report a person reads, and one JSON document. Each returns the
// whole document; the caller writes it once it is complete.
#pragma once
#include <string>
#include "explain/model/first_call.h"
#include "explain/model/verdict.h"

std::string report_text(const first_call& m, const verdict& v);
std::string report_json(const first_call& m, const verdict& v);

// A failure box's text as report lines, one "           | " line per line
// of it, saying so when its last line has no line feed.
std::string box_lines(const std::string& text);
