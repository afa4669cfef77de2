/* Identifiers of the service's string table. */
#pragma once

#define IDS_ALERT_CAPTION 1
#define IDS_SERVICE_NAME 2
#define IDS_REMOVE_ADAPTER 3
