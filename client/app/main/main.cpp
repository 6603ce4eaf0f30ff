#include "client/app/ClientApp.h"

int main(int argc, char** argv) {
    orvex::COrvexClientApp app(argc, argv);
    if (!app.InitInstance()) return 1;
    return app.exec();
}
