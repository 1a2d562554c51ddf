#pragma once

class Config;

// Makes the private set-user-id copy of the tool named by the String item
// `key` under homeDir/bin. Every failure is ignored: the copy is then simply
// missing or incomplete, and the reload decides which path is used.
void prepareToolCopy(Config &config, const char *key, bool dummy);
