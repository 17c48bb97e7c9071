/*
 * Passes the process arguments to app_entry and returns its result as the exit code.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return tessmerel::app::app_entry(argc, argv); }
