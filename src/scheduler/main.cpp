// KestrovelScheduler: started by the schedule to run one scan, then exits.
int main() { return 0; }
