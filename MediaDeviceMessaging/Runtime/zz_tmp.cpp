// Holds a single function that takes nothing and returns 0.
int vuz_placeholder() { return 0; }
