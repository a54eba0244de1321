/* Resource and control ids of the main dialog. Read by the resource compiler
   (quivo_updater.rc) and by C++ (dialog_template.h), so plain defines only. */
#ifndef QUIVO_RESOURCE_H
#define QUIVO_RESOURCE_H

#define IDD_MAIN_DIALOG 102
#define IDR_MAINFRAME 128

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
#define IDC_LOG 1000
#define IDC_WRITE 1001
#define IDC_DEVICE_LIST 1002
#define IDC_SEARCH 1003
#define IDC_PROGRESS 1004
#define IDC_STATUS 1005
#define IDC_ADAPTER 1036

#endif
