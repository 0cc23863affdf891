"""The kit's test library: the program runner and its checkers (programs), fake
peers for the clients (peers), client-side socket helpers for talking to a
target (net) and the one launcher of the targets (targets). Standard library
only, so that the benchmark harness can use it outside pytest too."""
