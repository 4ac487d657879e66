/*
 * Program entry point: hands all control to the application library.
 */
#include "app/app.hpp"

int main() { vessa_desktop_app_lib::run(); }
