/*
 * Hands the process to Main with default options; it never returns.
 */
#include "server/startup.h"

int main() { server::Main(); }
