// braxilon-explain --pid: the live process's report, as text and as one
// JSON document ($defs.live_document of explain/report.schema.json), over
// the same model and prediction. The prediction's own report is the plain
// report's, and its document is held whole in the live one.
#pragma once
#include <string>
#include "explain/model/live_model.h"

std::string live_text(const live_model& m, const live_prediction& p);
std::string live_json(const live_model& m, const live_prediction& p);
