# Completion of latchsweep's options and of its target (a file or a folder)
# for fish.

complete -c latchsweep -s h -l help -d 'Show the usage'
complete -c latchsweep -l version -d 'Show the program name and version'
complete -c latchsweep -l pause -d 'Wait for Enter before exiting'
complete -c latchsweep -s l -l list -d 'List the holding processes only'
complete -c latchsweep -s y -l yes -d 'End the holding processes without asking'
complete -c latchsweep -s g -l gentle -d 'Ask to close first, end after SECONDS (10)'
complete -c latchsweep -l wait -d 'End nothing, wait until free (at most SECONDS)'
complete -c latchsweep -l json -d 'Write the result as one JSON document'
