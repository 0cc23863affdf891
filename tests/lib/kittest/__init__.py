"""The kit's test library: the program runner and its checkers (programs), fake
peers for the clients (peers), client-side socket helpers for talking to a
target (net), the one launcher of the targets (targets), the lab's network
(lab), its wire (wire), captures (capture) and what they show (pcap).
Standard library only, so that the benchmark harness and scripts/demo can use
it outside pytest too."""
