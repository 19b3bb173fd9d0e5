// How preload defines an exported C function: C linkage and default
// visibility (everything else in preload is hidden). The version script
// generated from exports.list decides what is actually exported.
#pragma once

#define TAVO_EXPORT extern "C" __attribute__((visibility("default")))
