function onLoad() {
    var field = document.forms[0].elements[0];
    field.focus();
    field.select();
}
window.onload = onLoad;
