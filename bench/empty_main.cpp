// The reference for the client's start-up: a C++ program that does nothing,
// built with the project's compiler and flags.
int main() { return 0; }
