# Where an installation puts things; sourced by install.sh and uninstall.sh with PREFIX, ROOT
# (empty: the system itself) and BUILD set.

# The programs (their install name, and where the build tree has them). ulvoSc comes along:
# the units start and stop the services through it.
TARGETS=(ulvoSvc nvVss ulvoMui ulvoUpdater svcsetup ulvoSc)
declare -A BUILT=(
  [ulvoSvc]=service/program/ulvoSvc
  [nvVss]=vsshelper/nvVss
  [ulvoMui]=console/forms/ulvoMui
  [ulvoUpdater]=updater/ulvoUpdater
  [svcsetup]=svcsetup/svcsetup
  [ulvoSc]=tools/ulvoSc/ulvoSc
)
BIN=$ROOT$PREFIX
# The services' data folder is "ulvo Merovan Solutions" under $PUBLIC; the installation
# keeps it where it is without PUBLIC (/var/lib) and says so in the registration.
DATA_ROOT=$ROOT/var/lib
DATA="$DATA_ROOT/ulvo Merovan Solutions"
STATE=$ROOT/var/lib/ulvo-sc
UNITS=$ROOT/etc/systemd/system
# The polkit actions that let the console start svcsetup and the updater with administrator
# rights on the user's display (pkexec keeps DISPLAY and XAUTHORITY for them alone).
POLKIT_ACTIONS=$ROOT/usr/share/polkit-1/actions
POLKIT_POLICY=org.ulvo.svcsetup.policy
POLKIT_UPDATER_POLICY=org.ulvo.updater.policy
MANIFEST=$BIN/.installed
PIPE_GROUP=ulvo
SVC_NAME=SvcULVO
VSS_NAME=nvVss
# The units are named after the services in lower case (ulvoSc unit and restartunit name
# them so): the backup service's failures start its restart unit.
SVC_UNIT=svculvo.service
SVC_RESTART_UNIT=svculvo-restart.service
VSS_UNIT=nvvss.service
# How long systemd lets a stop take before it kills (the programs register the same values).
# The backup service's stop asks a running backup to end at its next check; the process ends
# once the run has returned and the selection's "after" entries (services started again,
# commands) have run: two minutes covers the run's end and a few such steps with a margin.
# The helper only closes its pipe and releases its snapshots.
SVC_STOP_TIMEOUT=120
VSS_STOP_TIMEOUT=30
