// The launch-agent runner: starts and stops Cordwell's agents in cgroups of their own.
int main() { return 64; }
