' Stand-in for the licensing script where it does not exist (under Wine):
' prints the license information of an activated retail copy.
WScript.Echo "Name: Windows(R), Professional edition"
WScript.Echo "Description: Windows(R) Operating System, RETAIL channel"
WScript.Echo "Partial Product Key: 3V66T"
WScript.Echo "License Status: Licensed"
