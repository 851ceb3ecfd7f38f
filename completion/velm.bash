# bash completion for VELMSQL, TALVOR and VELMCSV.
#
# Installed once per program into share/bash-completion/completions, where
# bash-completion loads it the first time one of the programs is completed.
# Table names are the schema files (*.scm) of the directory typed so far,
# without their ending.

_velm_tables() {
  local cur=$1 f
  local -a names=()
  while IFS= read -r f; do
    [[ -n $f ]] && names+=("${f%.scm}")
  done < <(compgen -f -X '!*.scm' -- "$cur")
  # Directories lead to tables further down.
  while IFS= read -r f; do
    [[ -n $f ]] && names+=("$f/")
  done < <(compgen -d -- "$cur")
  COMPREPLY=("${names[@]}")
  compopt -o nospace 2>/dev/null
  [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} != */ ]] && compopt +o nospace 2>/dev/null
}

_velm_VELMSQL() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  case $prev in
    -f | -F)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
  esac
  if [[ $cur == -* || -z $cur ]]; then
    COMPREPLY=($(compgen -W '-f -v -d -dn -dns -da -dna -dnsa -nd -h -help -?' -- "$cur"))
  fi
}

_velm_TALVOR() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if [[ $COMP_CWORD -eq 1 && $cur == -* ]]; then
    COMPREPLY=($(compgen -W '-h' -- "$cur"))
    return
  fi
  _velm_tables "$cur"
}

_velm_VELMCSV() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  case $COMP_CWORD in
    1) COMPREPLY=($(compgen -W 'export import -h' -- "$cur")) ;;
    2) _velm_tables "$cur" ;;
    3)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      ;;
  esac
}

complete -F _velm_VELMSQL VELMSQL
complete -F _velm_TALVOR TALVOR
complete -F _velm_VELMCSV VELMCSV
