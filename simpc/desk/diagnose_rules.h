// The rules of simpc --diagnose run on the model (simpc/desk/diagnose.h): the
// registry's rows, each rule's check, the order of the findings, their
// groups and the rules the captures did not let apply.  The standard
// library only.
#pragma once
#include "simpc/desk/diagnose.h"

namespace simpc {

// Fills d.findings, d.groups, d.not_applied and d.remarks from d.site,
// d.seconds and d.drivers.
void apply_rules(Diagnosis& d);

}  // namespace simpc
