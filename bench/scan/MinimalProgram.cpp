// The floor for a whole-process helper pass: a program that does nothing,
// linked (every shared library kept) against the same libraries as
// KestrovelScheduler, so process start, dynamic linking and exit are all it
// costs.

int main() {
    return 0;
}
