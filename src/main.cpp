/*
 * Prepares the process, then runs the default-configured application until exit.
 */
#include "app/app.h"

int main() {
  lumra::app::prepare_process();
  lumra::app::run_and_exit(lumra::app::build_application(lumra::app::default_app_config()));
}
