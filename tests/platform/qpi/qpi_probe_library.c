/* Loaded by name in the qpi tests. */
int lvxQpiProbeAnswer(int x) { return x * 2 + 1; }
