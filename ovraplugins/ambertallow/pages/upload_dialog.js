function onUpload() {
    document.forms[2].innerHTML = "<span class=\"msg\">Uploading...</span>";
    return true;
}
