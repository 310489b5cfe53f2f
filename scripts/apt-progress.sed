# apt-get's and dpkg's output (sed -n -E -f): one line of setup's progress
# for each of their steps, so that no phase of a first setup is silent.
s/^Get:[0-9]+ [^ ]+ [^ ]+ [^ ]+ ([^ ]+) (amd64|all|i386) .*/setup:   fetched \1/p
t
s/^Get:[0-9]+ .*/setup:   fetched a package list/p
t
s/^Hit:[0-9]+ .*/setup:   a package list unchanged/p
t
s/^Fetched ([^ ]+ [^ ]+) in ([^ ]+) .*/setup:   fetched \1 in \2/p
t
s/^Reading package lists.*/setup:   reading the package lists/p
t
s/^\(Reading database .*/setup:   reading the database of installed packages/p
t
s/^Unpacking ([^ ]+) .*/setup:   unpacking \1/p
t
s/^Setting up ([^ ]+) .*/setup:   set up \1/p
t
s/^Processing triggers for ([^ ]+) .*/setup:   triggers of \1/p
