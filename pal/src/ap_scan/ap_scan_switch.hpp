// Whether AP scans may run: one switch for the whole process, on until `DisableApScan` turns it
// off, and on again at every start of the program (it is not stored).
#pragma once

namespace pal::ap_scan {

void enable_ap_scans();
void disable_ap_scans();
bool ap_scans_enabled();

}  // namespace pal::ap_scan
