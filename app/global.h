#pragma once

// Process configuration, written once during start-up before the listener opens and only read
// afterwards, so readers need no lock.
namespace global {

// Set when the environment variable vek_debug is non-empty.
extern bool Debug;

}  // namespace global
