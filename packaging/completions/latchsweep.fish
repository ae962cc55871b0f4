# Completion of latchsweep's options and of its target (a file or a folder)
# for fish.

# Short options are declared one-dash options (-o), as the program takes
# them: each on its own, never several after one dash.
complete -c latchsweep -o h -l help -d 'Show the usage'
complete -c latchsweep -l version -d 'Show the program name and version'
complete -c latchsweep -l pause -d 'Wait for Enter before exiting'
complete -c latchsweep -o l -l list -d 'List the holding processes only'
complete -c latchsweep -o y -l yes -d 'End the holding processes without asking'
complete -c latchsweep -o g -l gentle -d 'Ask to close first, end after SECONDS (10)'
complete -c latchsweep -l wait -d 'End nothing, wait until free (at most SECONDS)'
complete -c latchsweep -l json -d 'Write the result as one JSON document'
# After --wait= and --gentle= comes a number of seconds, not a file.
complete -c latchsweep -n 'string match -qr -- "^--(wait|gentle)=" (commandline -ct)' -f
