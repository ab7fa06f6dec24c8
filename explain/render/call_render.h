// braxilon-explain --call's report, as text or as one JSON document: the
// request block before and after, the status and return code, the captured
// box, the crash with the export nearest below it, the child's exit code,
// the verdict and, when the call failed, what to do.
#pragma once
#include <string>
#include "explain/model/call.h"
#include "explain/observe/child.h"

std::string call_text(const call_facts& facts, const child_end& end, const call_outcome& o);
std::string call_json(const call_facts& facts, const child_end& end, const call_outcome& o);
