module launcherprobe

go 1.19
