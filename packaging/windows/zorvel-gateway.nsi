; The Windows setup package: the gateway in Program Files, a first settings.xml with a random
; control password (readable by Administrators and SYSTEM only) when there is none, and the
; service, registered to start automatically and started. The uninstaller stops and removes the
; service and keeps the settings, the key pair and the logs unless asked to remove them.
; Silent: "/S" installs; "/S /REMOVESETTINGS" uninstalls and removes the settings too.
;
;   makensis -DVERSION=1.0.8 -DGATEWAY_EXE=<zorvel-gateway.exe> -DOUTFILE=<setup.exe> this file

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!define NAME "Zorvel Gateway"
!define SERVICE "Zorvel Gateway"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ZorvelGateway"
; Full control for SYSTEM and Administrators, nothing for anyone else, nothing inherited.
!define PRIVATE_ACL "D:P(A;;FA;;;SY)(A;;FA;;;BA)"

Name "${NAME} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${NAME}"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; sc.exe with arguments; its exit code in $0.
!macro Sc ARGS
  nsExec::ExecToLog '"$SYSDIR\sc.exe" ${ARGS}'
  Pop $0
!macroend

!macro StrContainsFunction PREFIX
Function ${PREFIX}StrContains
  Exch $R0 ; needle
  Exch
  Exch $R1 ; haystack
  Push $R2
  Push $R3
  Push $R4
  StrLen $R2 $R0
  StrCpy $R3 0
  ${Do}
    StrCpy $R4 $R1 $R2 $R3
    ${If} $R4 == ""
      StrCpy $R0 ""
      ${Break}
    ${EndIf}
    ${If} $R4 == $R0
      ${Break}
    ${EndIf}
    IntOp $R3 $R3 + 1
  ${Loop}
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd
!macroend
!insertmacro StrContainsFunction ""
!insertmacro StrContainsFunction "un."

; After a stop: polls the service until sc reports it STOPPED, at most 60 s. PREFIX is "" in the
; installer and "un." in the uninstaller.
!macro WaitForStopped PREFIX
  StrCpy $1 0
  ${Do}
    nsExec::ExecToStack '"$SYSDIR\sc.exe" query "${SERVICE}"'
    Pop $0
    Pop $2
    Push $2
    Push "STOPPED"
    Call ${PREFIX}StrContains
    Pop $3
    ${If} $3 != ""
    ${OrIf} $1 >= 120
      ${Break}
    ${EndIf}
    Sleep 500
    IntOp $1 $1 + 1
  ${Loop}
!macroend

; 16 random bytes from the system's generator as 32 hex digits, in $R0.
Function RandomPassword
  System::Call '*(&i16) p .r4'
  System::Call 'advapi32::SystemFunction036(p r4, i 16) i .r5'
  ${If} $5 == 0
    Abort "No random bytes for the control password"
  ${EndIf}
  StrCpy $R0 ""
  StrCpy $6 0
  ${Do}
    System::Call '*$4(&i1 .r7)'
    IntOp $7 $7 & 0xFF
    IntFmt $7 "%02x" $7
    StrCpy $R0 "$R0$7"
    IntPtrOp $4 $4 + 1
    IntOp $6 $6 + 1
  ${LoopUntil} $6 == 16
  IntPtrOp $4 $4 - 16
  System::Free $4
FunctionEnd

; Writes TEXT ($R1) to a new FILE ($R2) that only SYSTEM and Administrators can open.
Function WritePrivateFile
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${PRIVATE_ACL}", i 1, *p .r4, p 0) i .r5'
  ${If} $5 == 0
    Abort "Cannot make the access list of $R2"
  ${EndIf}
  ; SECURITY_ATTRIBUTES: nLength, lpSecurityDescriptor, bInheritHandle (padded to 8 bytes each).
  System::Call '*(l 24, p r4, l 0) p .r6'
  ; GENERIC_WRITE, no sharing, CREATE_NEW, FILE_ATTRIBUTE_NORMAL
  System::Call 'kernel32::CreateFileW(w R2, i 0x40000000, i 0, p r6, i 1, i 0x80, p 0) p .r7'
  System::Free $6
  System::Call 'kernel32::LocalFree(p r4)'
  ${If} $7 == -1
    Abort "Cannot create $R2"
  ${EndIf}
  StrLen $8 $R1
  System::Call 'kernel32::WriteFile(p r7, m R1, i r8, *i .r9, p 0) i .r5'
  System::Call 'kernel32::CloseHandle(p r7)'
  ${If} $5 == 0
  ${OrIf} $9 != $8
    Abort "Cannot write $R2"
  ${EndIf}
FunctionEnd

Section "Install"
  ${IfNot} ${RunningX64}
    Abort "${NAME} needs 64-bit Windows"
  ${EndIf}
  SetRegView 64
  ; An update: the running service lets go of the executable first.
  !insertmacro Sc 'stop "${SERVICE}"'
  ${If} $0 == 0
    !insertmacro WaitForStopped ""
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "/oname=zorvel-gateway.exe" "${GATEWAY_EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ${IfNot} ${FileExists} "$INSTDIR\settings.xml"
    Call RandomPassword
    StrCpy $R1 '<?xml version="1.0" encoding="UTF-8"?>$\n<ZorvelGateway>$\n$\t<Password>$R0</Password>$\n$\t<ListenerPort>7466</ListenerPort>$\n$\t<ListenerAddress>*</ListenerAddress>$\n$\t<LogFilePath>Log</LogFilePath>$\n$\t<FailoverTimer>30</FailoverTimer>$\n$\t<ListenerTimeout>20</ListenerTimeout>$\n$\t<CompressOldLog>1</CompressOldLog>$\n$\t<MetricsAddress>127.0.0.1:9466</MetricsAddress>$\n</ZorvelGateway>'
    StrCpy $R2 "$INSTDIR\settings.xml"
    Call WritePrivateFile
    DetailPrint "Wrote $INSTDIR\settings.xml with a random control password"
  ${EndIf}

  ; Registered once; an update keeps the registration.
  !insertmacro Sc 'query "${SERVICE}"'
  ${If} $0 != 0
    !insertmacro Sc 'create "${SERVICE}" binPath= "\"$INSTDIR\zorvel-gateway.exe\" service" start= auto DisplayName= "${NAME}"'
    ${If} $0 != 0
      Abort "Cannot register the service (sc.exe exit code $0)"
    ${EndIf}
    !insertmacro Sc 'description "${SERVICE}" "Spreads FTP, FTPS, SFTP, HTTP and HTTPS clients over the backends that configure it."'
    ; Restarted 5 s after each failure (the last action repeats), as the Linux unit is.
    !insertmacro Sc 'failure "${SERVICE}" reset= 86400 actions= restart/5000/restart/5000/restart/5000'
  ${EndIf}
  !insertmacro Sc 'start "${SERVICE}"'
  ${If} $0 != 0
    DetailPrint "The service did not start (sc.exe exit code $0); see $INSTDIR\Log"
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetRegView 64
  !insertmacro Sc 'stop "${SERVICE}"'
  ${If} $0 == 0
    !insertmacro WaitForStopped "un."
  ${EndIf}
  !insertmacro Sc 'delete "${SERVICE}"'

  Delete "$INSTDIR\zorvel-gateway.exe"
  Delete "$INSTDIR\uninstall.exe"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVESETTINGS" $R1
  ${If} ${Errors}
    MessageBox MB_YESNO|MB_ICONQUESTION "Remove the settings (with the control password), the control port's key pair and the logs as well?" /SD IDNO IDNO keep
  ${EndIf}
  Delete "$INSTDIR\settings.xml"
  Delete "$INSTDIR\settings.xml.tmp"
  Delete "$INSTDIR\zorv_gateway_ssl.crt"
  Delete "$INSTDIR\zorv_gateway_ssl.key"
  RMDir /r "$INSTDIR\Log"
  keep:
  ; Only when empty: kept settings keep the folder.
  RMDir "$INSTDIR"
SectionEnd
