// braxilon-explain --call's report, as text or as one JSON document: the
// request block before and after, the status and return code, the captured
// box, the crash, the child's exit code and the verdict.
#pragma once
#include <string>
#include "explain/call/outcome.h"
#include "explain/observe/child.h"

std::string call_text(const std::string& dll, const std::string& version, const child_end& end, const call_outcome& o);
std::string call_json(const std::string& dll, const std::string& version, const child_end& end, const call_outcome& o);
