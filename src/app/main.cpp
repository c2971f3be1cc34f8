// Kestrovel: the tray application.
int main() { return 0; }
