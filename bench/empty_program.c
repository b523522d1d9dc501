/* A CGI program that does nothing: the floor of a request, the server's
 * work and the process start (and, built dynamically, the loading of the
 * C library). */
int main(void) { return 0; }
